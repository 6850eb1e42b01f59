// The about page: the product, the window shell's version and the publisher.

import { useEffect, useState } from 'react';
import { Globe } from 'lucide-react';

import { invoke } from '../../bridge';
import { useI18n } from '../../i18n';
import { Card } from '../../ui/components';
import '../apikeys/system.css';
import { PUBLISHER, versionText } from './publisher';

export function AboutPage() {
  const { t } = useI18n();
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke<unknown>('plugin:app|version').then(
      (answer) => live && setVersion(versionText(answer)),
      () => live && setVersion(versionText(null)),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="system-page about-page" data-testid="about-page">
      <Card>
        <div className="about-head">
          <img src="/vesmar-icon.svg" alt="" width={64} height={64} />
          <div>
            <h2 className="about-title">{t('about.softwareTitle')}</h2>
            <span className="pill pill-ok" data-testid="about-version">
              {version ?? '…'}
            </span>
          </div>
        </div>
        <p className="about-text">{t('about.description')}</p>
        <p className="about-text muted">{t('about.descriptionMore')}</p>
      </Card>
      <Card title={t('about.publisher')}>
        <dl className="facts">
          <dt>{t('about.publisherName')}</dt>
          <dd>{PUBLISHER.name}</dd>
          <dt>{t('about.website')}</dt>
          <dd>
            <Globe width={14} height={14} />
            <a href={PUBLISHER.website} target="_blank" rel="noopener noreferrer">
              {PUBLISHER.website}
            </a>
          </dd>
        </dl>
      </Card>
    </div>
  );
}
